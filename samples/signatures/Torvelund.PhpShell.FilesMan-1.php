<?php
// Synthetic sample for the torvelund test suite: the FilesMan action.
// It returns at once and does nothing.
return;
$default_action = 'FilesMan';
if (!empty($_POST['a'])) { $action = $_POST['a']; }
