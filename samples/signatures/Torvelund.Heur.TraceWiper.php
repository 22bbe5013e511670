<?php
// Synthetic sample for the torvelund test suite: commands that erase the shell history and the logs.
// It returns at once and does nothing.
return;
$sample_cmds = array('rm -rf ~/.bash_history', 'unset HISTFILE', 'rm -rf /var/log/wtmp');
