<?php
// Synthetic sample for the torvelund test suite: an included icon.
// It returns at once and does nothing.
return;
@include_once '/home/site/public_html/favicon_1f2e.ico';
