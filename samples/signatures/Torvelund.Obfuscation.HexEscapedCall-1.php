<?php
// Synthetic sample for the torvelund test suite: a function name in hexadecimal escapes.
// It returns at once and does nothing.
return;
$f = "\x62\x61\x73\x65\x36\x34\x5f\x64\x65\x63\x6f\x64\x65";
