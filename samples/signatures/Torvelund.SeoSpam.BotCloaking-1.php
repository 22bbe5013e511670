<?php
// Synthetic sample for the torvelund test suite: robots served other content.
// It returns at once and does nothing.
return;
if (stripos($_SERVER['HTTP_USER_AGENT'], 'Googlebot') !== false) {
  echo file_get_contents('http://example.invalid/spam.html');
}
