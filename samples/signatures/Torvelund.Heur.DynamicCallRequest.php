<?php
// Synthetic sample for the torvelund test suite: a function whose name comes from the request, called with request data.
// It returns at once and does nothing.
return;
$sample_fn = $_POST['fn'];
$sample_fn($_POST['arg']);
