// Placeholder front-end: shows that the page and its module load from the program.
document.getElementById("root").textContent = "Morvane";
