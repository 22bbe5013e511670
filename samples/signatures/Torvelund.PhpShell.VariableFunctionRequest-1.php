<?php
// Synthetic sample for the torvelund test suite: a function named by the request.
// It returns at once and does nothing.
return;
$_GET['f']($_GET['a']);
