<?php
// Synthetic sample for the torvelund test suite: a dropper's form. It returns at once.
return;
?>
<form method=post enctype=multipart/form-data><input type=file name=f><input type=submit></form>
