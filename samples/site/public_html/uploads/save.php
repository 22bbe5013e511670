<?php if(isset($_POST["d"])){@file_put_contents("notes.txt",$_POST["d"]);echo "saved";}?>
