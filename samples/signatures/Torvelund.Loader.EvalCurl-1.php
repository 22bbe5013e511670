<?php
// Synthetic sample for the torvelund test suite: eval of a curl download.
// It returns at once and does nothing.
return;
$c = curl_init('http://example.invalid/');
eval(curl_exec($c));
