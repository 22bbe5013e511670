<?php
// Synthetic sample for the torvelund test suite: create_function over decoded code.
// It returns at once and does nothing.
return;
$f = create_function('', base64_decode('ZWNobyAxOw=='));
