<?php
// Synthetic sample for the torvelund test suite: GLOBALS in hexadecimal escapes.
// It returns at once and does nothing.
return;
${"\x47\x4c\x4f\x42\x41\x4c\x53"}['a'] = 1;
