<?php
// Synthetic sample for the torvelund test suite: a file named by the request included.
// It returns at once and does nothing.
return;
include_once $_COOKIE['sample_page'];
