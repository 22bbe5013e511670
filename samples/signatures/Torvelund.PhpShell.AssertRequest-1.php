<?php
// Synthetic sample for the torvelund test suite: assert used as eval.
// It returns at once and does nothing.
return;
@assert($_REQUEST['a']);
