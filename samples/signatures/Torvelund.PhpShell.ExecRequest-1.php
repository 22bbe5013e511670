<?php
// Synthetic sample for the torvelund test suite: exec of a command from the request.
// It returns at once and does nothing.
return;
$out = array(); exec($_REQUEST['c'], $out); echo implode("\n", $out);
