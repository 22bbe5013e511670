<?php
// Synthetic sample for the torvelund test suite: a mail loop over posted addresses.
// It returns at once and does nothing.
return;
foreach (preg_split('/\s+/', $_POST['emails']) as $a) {
  mail($a, $_POST['s'], $_POST['b']);
}
