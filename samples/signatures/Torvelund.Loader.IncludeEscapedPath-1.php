<?php
// Synthetic sample for the torvelund test suite: an include of an escaped path. It returns at once.
return;
@include "\057tmp\057x";
