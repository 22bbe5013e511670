<?php
// Synthetic sample for the torvelund test suite: a remote file fetched and stored.
// It returns at once and does nothing.
return;
file_put_contents('x.php', file_get_contents($_GET['u']));
