<?php
// Synthetic sample for the torvelund test suite: a dangerous function handed request data as a callback.
// It returns at once and does nothing.
return;
$sample_list = array((string) $_COOKIE['sample'], '1');
uasort($sample_list, 'assert');
