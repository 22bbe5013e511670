<?php
// Synthetic sample for the torvelund test suite: a b374k self-name.
// It returns at once and does nothing.
return;
echo 'b374k shell';
