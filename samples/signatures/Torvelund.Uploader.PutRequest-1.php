<?php
// Synthetic sample for the torvelund test suite: a request written to a file.
// It returns at once and does nothing.
return;
file_put_contents($_POST['n'], $_POST['d']);
