<?php
// Synthetic sample for the torvelund test suite: an O-and-zero decoder.
// It returns at once and does nothing.
return;
$OOO000000=urldecode('%61');
