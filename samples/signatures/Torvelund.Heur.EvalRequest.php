<?php
// Synthetic sample for the torvelund test suite: code from a request header, evaluated through a variable.
// It returns at once and does nothing.
return;
$code = $_SERVER['HTTP_X_SAMPLE_CODE'];
eval($code);
