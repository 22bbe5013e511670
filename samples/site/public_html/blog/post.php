<?php
// A clean blog page of the sample site.
$title = 'Hello from the sample blog';
echo '<h1>' . htmlspecialchars($title) . '</h1>';
