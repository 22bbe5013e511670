<?php
// Synthetic sample for the torvelund test suite: function names in GLOBALS keys.
// It returns at once and does nothing.
return;
$GLOBALS['_'.'_'.'a'] = 'strlen';
