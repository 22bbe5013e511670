<?php
// Synthetic sample for the torvelund test suite: a WP-VCD include.
// It returns at once and does nothing.
return;
// include 'class.plugin-modules.php';
