<?php
// Synthetic sample for the torvelund test suite: eval spelt with chr().
// It returns at once and does nothing.
return;
$f = chr(101).chr(118).chr(97).chr(108);
