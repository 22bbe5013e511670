<?php
// Synthetic sample for the torvelund test suite: eval of rot13 code.
// It returns at once and does nothing.
return;
eval(str_rot13('rpub 1;'));
