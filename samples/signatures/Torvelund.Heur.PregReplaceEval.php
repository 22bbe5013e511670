<?php
// Synthetic sample for the torvelund test suite: preg_replace() with the e modifier running code it is given.
// It returns at once and does nothing.
return;
preg_replace('#sample#e', 'eval(base64_decode("ZWNobyAxOw=="))', 'sample');
