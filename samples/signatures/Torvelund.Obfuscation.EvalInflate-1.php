<?php
// Synthetic sample for the torvelund test suite: eval of compressed code.
// It returns at once and does nothing.
return;
eval(gzinflate(base64_decode('8030AQA=')));
