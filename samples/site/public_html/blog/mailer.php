<?php
// Sample site: a mass mailer's self-name, known to the pattern database (inert).
return;
echo '<title>Leaf PHPMailer</title>';
