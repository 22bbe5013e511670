<?php
// Synthetic sample for the torvelund test suite: a reversed function name.
// It returns at once and does nothing.
return;
$f = strrev('tressa');
