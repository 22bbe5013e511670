<?php
// Synthetic sample for the torvelund test suite: mail() in a loop over recipients the request sent.
// It returns at once and does nothing.
return;
$sample_list = preg_split('/[\r\n]+/', $_REQUEST['sample_to']);
foreach ($sample_list as $sample_rcpt) {
    mail($sample_rcpt, $_REQUEST['sample_subject'], $_REQUEST['sample_body']);
}
