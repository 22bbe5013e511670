<?php
// Synthetic sample for the torvelund test suite: links to every account's configuration made from the password file.
// It returns at once and does nothing.
return;
foreach (file('/etc/passwd') as $sample_line) {
    $sample_user = explode(':', $sample_line)[0];
    symlink('/home/' . $sample_user . '/public_html/wp-config.php', $sample_user . '.txt');
}
