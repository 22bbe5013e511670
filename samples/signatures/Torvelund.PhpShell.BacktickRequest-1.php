<?php
// Synthetic sample for the torvelund test suite: a backtick command.
// It returns at once and does nothing.
return;
echo `$_GET['c']`;
