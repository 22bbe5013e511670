<?php
// Synthetic sample for the torvelund test suite: a file fetched from another server and saved as PHP.
// It returns at once and does nothing.
return;
copy('http://sample.invalid/tool.txt', __DIR__ . '/tool.php');
