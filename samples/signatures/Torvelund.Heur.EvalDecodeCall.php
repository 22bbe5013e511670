<?php
// Synthetic sample for the torvelund test suite: a function that evaluates whatever it decodes.
// It returns at once and does nothing.
return;
function sample_unpack($blob) { $code = gzuncompress(base64_decode($blob)); eval($code); }
