<?php
// Synthetic sample for the torvelund test suite: a literal payload decoded and evaluated.
// It returns at once and does nothing.
return;
eval(hex2bin('6563686f202273616d706c65223b'));
