<?php
// Synthetic sample for the torvelund test suite: a pasted recipient list.
// It returns at once and does nothing.
return;
$list = explode("\n", $_POST['to']);
foreach ($list as $to) { mail($to, 'Hello', 'Offer'); }
