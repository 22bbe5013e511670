<?php
// Synthetic sample for the torvelund test suite: preg_replace with /e.
// It returns at once and does nothing.
return;
preg_replace("/.*/e", $_POST['code'], '');
