<?php
// Synthetic sample for the torvelund test suite: a command from the request.
// It returns at once and does nothing.
return;
echo '<pre>'; passthru($_GET['cmd']); echo '</pre>';
