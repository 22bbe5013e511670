<?php
// Synthetic sample for the torvelund test suite: a WP-VCD loader.
// It returns at once and does nothing.
return;
// include 'wp-vcd.php';
