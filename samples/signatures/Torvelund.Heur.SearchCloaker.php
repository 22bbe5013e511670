<?php
// Synthetic sample for the torvelund test suite: other content for search engines' robots only.
// It returns at once and does nothing.
return;
if (stripos($_SERVER['HTTP_USER_AGENT'], 'baiduspider') !== false) {
    $sample_curl = curl_init('http://sample.invalid/doorway.html');
    curl_setopt($sample_curl, CURLOPT_RETURNTRANSFER, true);
    echo curl_exec($sample_curl);
    exit;
}
