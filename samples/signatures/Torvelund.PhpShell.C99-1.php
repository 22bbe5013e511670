<?php
// Synthetic sample for the torvelund test suite: a c99 self-name.
// It returns at once and does nothing.
return;
$shell_name = 'c99shell';
echo $shell_name;
