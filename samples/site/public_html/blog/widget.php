<?php
// torvelund-sample-database-signature: this file stands in for an injected mailer.
echo 'sample widget';
