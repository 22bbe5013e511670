<?php
// Synthetic sample for the torvelund test suite: search visitors redirected.
// It returns at once and does nothing.
return;
$r = $_SERVER['HTTP_REFERER'];
if (strpos($r, 'google.') || strpos($r, 'bing.')) { header('Location: http://example.invalid/'); }
