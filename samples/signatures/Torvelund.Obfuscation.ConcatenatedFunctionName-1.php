<?php
// Synthetic sample for the torvelund test suite: a function name in pieces.
// It returns at once and does nothing.
return;
$f = 'ba'.'se64_de'.'code';
