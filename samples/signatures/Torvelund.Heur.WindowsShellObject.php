<?php
// Synthetic sample for the torvelund test suite: Windows commands run through a COM shell object.
// It returns at once and does nothing.
return;
$sample_shell = new COM('WScript.Shell');
$sample_shell->Run('cmd /c ver', 0, false);
