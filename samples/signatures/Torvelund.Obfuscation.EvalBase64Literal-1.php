<?php
// Synthetic sample for the torvelund test suite: eval of a base64 literal.
// It returns at once and does nothing.
return;
eval(base64_decode('aWYoMSl7fQ=='));
