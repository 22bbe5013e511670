<?php
// Synthetic sample for the torvelund test suite: an r57 self-name.
// It returns at once and does nothing.
return;
echo '<title>r57shell</title>';
