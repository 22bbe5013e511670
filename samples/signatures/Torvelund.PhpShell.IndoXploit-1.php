<?php
// Synthetic sample for the torvelund test suite: an IndoXploit self-name.
// It returns at once and does nothing.
return;
echo '<title>IndoXploit</title>';
