<?php
// Synthetic sample for the torvelund test suite: a mass mailer's self-name.
// It returns at once and does nothing.
return;
echo '<title>Leaf PHPMailer</title>';
