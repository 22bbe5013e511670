<?php
// Synthetic sample for the torvelund test suite: a command runner wrapped in a function and called with a request field.
// It returns at once and does nothing.
return;
function sample_run($c) { ob_start(); passthru($c); return ob_get_clean(); }
$line = $_POST['sample'];
echo sample_run($line);
